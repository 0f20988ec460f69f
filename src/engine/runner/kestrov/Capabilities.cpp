#include "engine/runner/kestrov/Capabilities.h"

#include "engine/runner/kestrov/Runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/capability.h>
#include <unistd.h>

namespace tessaline::kestrov {

namespace {

constexpr cap_value_t kKeptCapabilities[] = { CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_SETUID, CAP_SETGID, CAP_SYS_CHROOT, CAP_KILL };

bool kept(cap_value_t capability)
{
    for (cap_value_t keptCapability : kKeptCapabilities) {
        if (keptCapability == capability)
            return true;
    }
    return false;
}

// "CAP_CHOWN" as bubblewrap names it; libcap names it "cap_chown".
std::string capabilityName(cap_value_t capability)
{
    char* name = ::cap_to_name(capability);
    std::string upper = name ? name : std::to_string(capability);
    ::cap_free(name);
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper;
}

} // namespace

void addCapabilityArguments(std::vector<std::string>& arguments)
{
    // bubblewrap run by root keeps every capability in the bounding set, where a program with file
    // capabilities could regain them: the sandbox's first step (this runner) also takes
    // CAP_SETPCAP, drops the bounding set to the kept ones and then CAP_SETPCAP itself.
    arguments.emplace_back("--cap-drop");
    arguments.emplace_back("ALL");
    for (cap_value_t capability : kKeptCapabilities) {
        arguments.emplace_back("--cap-add");
        arguments.push_back(capabilityName(capability));
    }
    arguments.emplace_back("--cap-add");
    arguments.emplace_back("CAP_SETPCAP");
}

int runWithCapabilitiesKept(const char* commandLine)
{
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "E: The package sandbox cannot be created: cannot %s: %s. Nothing was run.\n", what, std::strerror(errno));
        return kRefused;
    };
    // Every capability the kernel knows leaves the bounding set but the kept ones; CAP_SETPCAP,
    // which dropping them needs, goes last.
    for (cap_value_t capability = 0; ::cap_get_bound(capability) >= 0; ++capability) {
        if (capability != CAP_SETPCAP && !kept(capability) && ::cap_drop_bound(capability) != 0)
            return fail("limit the capabilities' bounding set");
    }
    if (::cap_drop_bound(CAP_SETPCAP) != 0)
        return fail("limit the capabilities' bounding set");
    ::cap_set_ambient(CAP_SETPCAP, CAP_CLEAR);
    cap_t capabilities = ::cap_get_proc();
    if (!capabilities)
        return fail("read the capabilities");
    const cap_value_t setpcap[] = { CAP_SETPCAP };
    const bool cleared = ::cap_set_flag(capabilities, CAP_EFFECTIVE, 1, setpcap, CAP_CLEAR) == 0
        && ::cap_set_flag(capabilities, CAP_PERMITTED, 1, setpcap, CAP_CLEAR) == 0
        && ::cap_set_flag(capabilities, CAP_INHERITABLE, 1, setpcap, CAP_CLEAR) == 0 && ::cap_set_proc(capabilities) == 0;
    ::cap_free(capabilities);
    if (!cleared)
        return fail("give up CAP_SETPCAP");
    char shell[] = "/bin/bash";
    char option[] = "-c";
    char* arguments[] = { shell, option, const_cast<char*>(commandLine), nullptr };
    ::execv(shell, arguments);
    std::fprintf(stderr, "kestrov: cannot run /bin/bash: %s\n", std::strerror(errno));
    return 127;
}

} // namespace tessaline::kestrov
