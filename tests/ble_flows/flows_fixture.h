// Shared set-up of the flow tests: the in-process fake central with one adapter, the BLE
// states with shrunk timings, a recording event sink, a recording store of display names
// and a capture of the diagnostic lines.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/diag_capture.h"
#include "support/eventually.h"
#include "ble/ble_services.h"
#include "support/fake_central.h"
#include "core/diag.h"
#include "support/recording_sink.h"
#include "support/run_coro.h"
#include "tallo/tallo.h"

namespace corvalt::ble::testing {

using namespace std::chrono_literals;
using corvalt::testing::CoroRunner;
using corvalt::testing::eventually;
using corvalt::testing::get_within;
using corvalt::testing::RecordingSink;

using corvalt::testing::DiagCapture;

// Display names as the storage module would keep them.
class NameStore {
  public:
    BleStorageHooks hooks() {
        BleStorageHooks h;
        h.persist_device_display_name =
            [this](const std::string& id,
                   const std::string& name) -> tl::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            if (fail_) return tl::unexpected(std::string("database is locked"));
            names_[id] = name;
            persisted_.push_back(id + "=" + name);
            return {};
        };
        h.hydrate_registry_names =
            [this](const BleStorageHooks::SetCustomName& set) -> tl::expected<void, std::string> {
            std::map<std::string, std::string> copy;
            {
                std::lock_guard lock(mutex_);
                copy = names_;
            }
            for (const auto& [id, name] : copy) set(id, name);
            return {};
        };
        h.lookup_device_name = [this](const std::string& id) -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            auto it = names_.find(id);
            if (it == names_.end()) return std::nullopt;
            return it->second;
        };
        return h;
    }
    void set(const std::string& id, const std::string& name) {
        std::lock_guard lock(mutex_);
        names_[id] = name;
    }
    void set_fail(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }
    std::vector<std::string> persisted() const {
        std::lock_guard lock(mutex_);
        return persisted_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> persisted_;
    bool fail_ = false;
};

// The wall clock of the flow tests: 2024-05-07 09:03:04 UTC, 17:03:04 in Asia/Shanghai.
inline const SystemTime kTestNow{std::chrono::seconds(1715072584)};

inline BleTimings fast_timings() {
    BleTimings t;
    t.scan_event_wait = 20ms;
    t.worker_tick = 5ms;
    t.prewarm_wait = 5'000ms;
    t.resolve_sleep = 2ms;
    t.rediscover_wait = 2ms;
    t.reconnect_wait = 2ms;
    t.resubscribe_wait = 2ms;
    // Whole seconds so the time-out texts still name a number; a test that waits for a
    // time-out shrinks its own further.
    t.set_date_timeout = 5'000ms;
    t.get_name_timeout = 5'000ms;
    t.set_name_timeout = 5'000ms;
    t.flash_led_timeout = 5'000ms;
    return t;
}

// The counters' advertisement payload: one AES-128 block under the built-in key.
inline Bytes counter_payload(std::uint8_t type, std::uint8_t firmware, std::uint32_t date,
                             std::uint16_t laps) {
    std::uint8_t plain[16] = {type,
                              firmware,
                              static_cast<std::uint8_t>(date),
                              static_cast<std::uint8_t>(date >> 8),
                              static_cast<std::uint8_t>(date >> 16),
                              static_cast<std::uint8_t>(date >> 24),
                              static_cast<std::uint8_t>(laps),
                              static_cast<std::uint8_t>(laps >> 8)};
    Bytes out(32);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, tallo::builtin_advertisement_key().data(),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

inline ManufacturerDataAdvertisement counter_adv(const PeripheralId& id, std::uint16_t laps,
                                                 std::uint32_t date = 20250314) {
    ManufacturerDataAdvertisement adv;
    adv.id = id;
    adv.manufacturer_data[0x07D7] = counter_payload(1, 10, date, laps);
    return adv;
}

inline asio::awaitable<void> co_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class FlowsTest : public ::testing::Test {
  protected:
    FlowsTest() {
        central = std::make_shared<fake::FakeCentral>();
        adapter = central->add_adapter();
        BleServices s = BleServices::create_states();
        s.events = &sink;
        s.central = central;
        s.storage = store.hooks();
        s.write_log = [this](std::string_view level, std::string_view text) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(std::string(level) + " " + std::string(text));
        };
        s.timings = fast_timings();
        s.clock = [] { return kTestNow; };
        services = s;
    }

    // Ends the tasks of the test while the runtime still runs: the run's scan task, then
    // every stream (so nothing stays suspended on one, holding the states that hold it),
    // then the prewarms. What is left can go in any order.
    void TearDown() override {
        services.running->stop();
        if (auto done = services.running->last_task_done()) {
            EXPECT_TRUE(eventually([&] { return done->fired(); }, 10s));
        }
        central->shutdown();
        EXPECT_TRUE(eventually(
            [&] { return services.prewarm->size() == 0 && !services.gate->locked(); }, 10s));
    }

    BleServicesPtr ptr() const { return std::make_shared<const BleServices>(services); }

    std::shared_ptr<fake::FakePeripheral> add_counter(std::string_view hex12,
                                                      std::optional<std::string> name,
                                                      std::optional<std::string> adv_name = {}) {
        auto p = adapter->add_counter(hex12, adv_name);
        p->set_responder(fake::counter_responder(std::move(name)));
        return p;
    }
    static std::string id_of(const std::shared_ptr<fake::FakePeripheral>& p) {
        return peripheral_id_text(p->id());
    }

    // A device the worker has initialised.
    void mark_ready(const std::string& id) {
        services.registry->upsert(id, [](DeviceEntry& e) {
            e.init_ready = true;
            e.date_synced = true;
        });
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : sink.events()) out.push_back(e.name);
        return out;
    }
    std::vector<std::string> traces(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& p : sink.payloads("ble-debug-log"))
            if (p["trace"] == kind)
                out.push_back(p["detail"].is_null() ? "<null>" : p["detail"].get<std::string>());
        return out;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    RecordingSink sink;
    NameStore store;
    DiagCapture diag_lines;
    std::shared_ptr<fake::FakeCentral> central;
    std::shared_ptr<fake::FakeAdapter> adapter;
    BleServices services;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    // Last, so its threads stop before anything a task may still touch goes away.
    CoroRunner run{4};
};

}  // namespace corvalt::ble::testing
