// jixadm: the operator's administration program. Reads its command line and configuration; the command groups
// come on top of this.
#include <cstdio>

#include "jixshared/cfg/jix_arg.hpp"
#include "jixshared/cfg/jix_cfg.hpp"
#include "jixshared/util/error.hpp"

int main(int argc, char** argv) {
    jix::JixArg::RootArgs args;
    const auto app = jix::JixArg::new_default_with_cfg(args);
    if (const auto status = jix::JixArg::parse_args(*app, argc, argv)) return *status;

    try {
        const jix::JixCfg cfg = jix::JixCfg::load(args.cfg_file);
        (void)cfg;
    } catch (const jix::Error& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}
