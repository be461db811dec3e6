// The user's commands on one counter: flash its LED, rename it, set its clock. Each is
// refused until the worker has initialised the device in the current run, then runs one
// text exchange under the GATT gate (behind any running initialisation, prewarm or other
// command).
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "ble/ble_services.h"

namespace corvalt::ble {

inline constexpr const char* kTextDeviceNotReady =
    "设备尚未就绪，请确认设备仍在列表中且「开始采集」已开启。";
inline constexpr const char* kTextDeviceSyncing =
    "设备正在同步（同步日期与获取名称），请稍候再操作。";
inline constexpr const char* kTextNoAdapterRename =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再修改名称。";
inline constexpr const char* kTextNoAdapterFlash =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「闪灯」。";
inline constexpr const char* kTextNoAdapterSync =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再点「同步时间」。";
inline constexpr const char* kTextSyncDone = "校准时间成功（保持连接）";

Result<void> ensure_device_init_ready(const DeviceRegistry& registry, const std::string& id);

asio::awaitable<Result<void>> ble_set_device_name(BleServicesPtr services, std::string device_id,
                                                  std::string name);
asio::awaitable<Result<std::string>> ble_flash_device_led(BleServicesPtr services,
                                                          std::string device_id);
asio::awaitable<Result<std::string>> ble_sync_device_time(BleServicesPtr services,
                                                          std::string device_id);

}  // namespace corvalt::ble
