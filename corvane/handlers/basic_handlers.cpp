/*
 * Holds the configuration cell published once at start-up and the shared answer to unserved method
 * names; get sees a configuration only once set has stored it and released the ready flag.
 */
#include "corvane/handlers/basic_handlers.hpp"

#include "jixshared/log/task_log.hpp"
#include "jixshared/util/error.hpp"

namespace corvane::basic_handlers {

void SharedCfgCell::set(std::shared_ptr<const jix::JixCfg> cfg) {
    // The exchange checks and claims in one atomic step, so when two set calls race only one of
    // them stores.
    if (claimed_.exchange(true)) throw jix::Error("The configuration was already published");
    cfg_ = std::move(cfg);
    ready_.store(true, std::memory_order_release);
}

std::shared_ptr<const jix::JixCfg> SharedCfgCell::get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? cfg_ : nullptr;
}

void BasicHandlers::not_yet_implemented(std::string method) {
    JIX_LOG("Not yet implemented handler called for path: {}", method);
    throw jix::Error("Not yet implemented");
}

}  // namespace corvane::basic_handlers
