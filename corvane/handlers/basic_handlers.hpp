// Server-wide pieces the handlers share: the process-wide configuration, and the one answer for method names that
// no dispatcher serves.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "jixshared/cfg/jix_cfg.hpp"

namespace corvane::basic_handlers {

// A value published once and read by any thread afterwards.
class SharedCfgCell {
public:
    // Publishes `cfg`. Throws jix::Error when a configuration was already published: it never changes once set.
    void set(std::shared_ptr<const jix::JixCfg> cfg);
    // The published configuration, or nullptr before start-up published it.
    std::shared_ptr<const jix::JixCfg> get() const noexcept;

private:
    std::shared_ptr<const jix::JixCfg> cfg_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> ready_{false};
};

// The configuration the server was started with, set right after it was loaded and never cleared. Code that is
// handed the configuration as an argument uses that; this is for the few places that are not (the login handler).
inline SharedCfgCell JIX_CFG;

struct BasicHandlers {
    // The answer to a method name that no table serves: logs "Not yet implemented handler called for path:
    // <method>" and throws jix::Error("Not yet implemented"). Never returns.
    [[noreturn]] static void not_yet_implemented(std::string method);
};

}  // namespace corvane::basic_handlers
