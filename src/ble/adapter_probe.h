// Two small commands used outside the collection run: whether the computer has a usable
// adapter (a short scan start and stop on a manager of the probe's own), and whether a
// device currently has a live connection (looked up on the adapter of the last run).
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "ble/adapter_state.h"
#include "ble/central.h"

namespace corvalt::ble {

inline constexpr const char* kTextListAdaptersFailed = "无法枚举蓝牙适配器，请检查驱动是否正常。";
inline constexpr const char* kTextNoAdapterFound =
    "未检测到蓝牙适配器。请确认电脑内置或外接了蓝牙硬件，并已在系统设置中开启蓝牙。";
inline constexpr const char* kTextScanStartFailed =
    "蓝牙已检测到但无法启动扫描，请在系统设置中确认蓝牙已开启。";
inline constexpr const char* kTextDeviceIdEmpty = "设备 ID 不能为空";
inline constexpr const char* kTextAdapterNotReadyCheck =
    "尚未初始化蓝牙适配器。请先点击「开始采集」（保持运行），等设备出现在列表后再操作。";

asio::awaitable<Result<void>> ble_check_adapter(Central& central);

asio::awaitable<Result<bool>> ble_is_device_connected(const BleAdapterState& state,
                                                      std::string device_id);

}  // namespace corvalt::ble
