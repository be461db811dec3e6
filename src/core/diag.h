// Diagnostic facade. Modules write warnings and debug traces here; by default no sink is
// installed, so nothing is recorded. Tests (and a developer chasing a fault) install one.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvalt::diag {

enum class Level { Debug, Info, Warn };

using Sink = std::function<void(Level, std::string_view)>;

// Replaces the sink; an empty function removes it. Thread-safe.
void set_sink(Sink sink);
bool has_sink();
void write(Level level, std::string_view text);

template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
    if (has_sink()) write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
    if (has_sink()) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
    if (has_sink()) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace corvalt::diag
