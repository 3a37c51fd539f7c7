// What a jixadm command tells the operator as it goes: printed and flushed at once, so that the lines keep their
// order with those of the programs a command runs and reach a terminal before a long step begins.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace jixadm {

template <typename... A>
void say(fmt::format_string<A...> format, A&&... args) {
    fmt::print(format, std::forward<A>(args)...);
    std::fflush(stdout);
}

}  // namespace jixadm
