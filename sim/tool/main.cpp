// bexor-sim: makes the stand-ins known to the program (register, unregister) and runs the
// stand-ins' simulators (their own subcommands).
#include "tool/command.h"
#include "tool/registration.h"
#include "win/registry.h"

#include <cstring>
#include <iostream>

// Built on first use: the registrars in other source files push into it during static
// initialisation, whose order across files is not fixed, so a plain global might not exist yet.
std::vector<SimCommand>& SimCommands()
{
    static std::vector<SimCommand> commands;
    return commands;
}

// Needs construction on first use for the same reason as SimCommands().
std::vector<SimRegistration>& SimRegistrations()
{
    static std::vector<SimRegistration> registrations;
    return registrations;
}

namespace {

void Usage(std::ostream& out)
{
    out << "usage: bexor-sim <command> [arguments]\n"
           "  register      make this build's stand-ins known in the registry hive\n"
           "  unregister    remove the keys that still point at this build's stand-ins\n"
           "  list          show the stand-ins of this build\n";
    for (const SimCommand& c : SimCommands())
        out << "  " << c.usage << "\n";
    out << "The hive folder is $BEXOR_REGISTRY, else $XDG_CONFIG_HOME/bexor/registry.\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Asking for help is a success on stdout; giving no command is an error on stderr with
        // status 2.
        Usage(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    if (command == "register" || command == "unregister" || command == "list") {
        if (argc != 2) {
            Usage(std::cerr);
            return 2;
        }
        const std::string folder = RegistryFolder();
        if (folder.empty()) {
            std::cerr << "bexor-sim: no registry folder (set BEXOR_REGISTRY or HOME)\n";
            return 1;
        }
        std::cout << "registry: " << folder << "\n";
        if (command == "list") {
            for (const SimClass& c : SimClasses())
                std::cout << c.clsid << " " << c.progId << " " << c.path << "\n";
            for (const SimRegistration& r : SimRegistrations())
                std::cout << r.name << "\n";
            if (SimClasses().empty() && SimRegistrations().empty())
                std::cout << "this build has no stand-ins\n";
            return 0;
        }
        bool ok = command == "register" ? RegisterSimClasses(SimClasses(), std::cout)
                                        : UnregisterSimClasses(SimClasses(), std::cout);
        // The call stands before && ok, so it runs even after an earlier failure; with the
        // operands swapped, one failed entry would skip all later ones and leave the registry half
        // done.
        for (const SimRegistration& r : SimRegistrations())
            ok = (command == "register" ? r.registerEntries(std::cout) : r.unregisterEntries(std::cout)) && ok;
        return ok ? 0 : 1;
    }
    for (const SimCommand& c : SimCommands()) {
        // Shifts the arguments by one so that the command finds its own name in argv[0]: for
        // bexor-sim plcsim --list it gets argc 2 and starts parsing at --list.
        if (command == c.name)
            return c.run(argc - 1, argv + 1);
    }
    std::cerr << "bexor-sim: unknown command '" << command << "'\n";
    Usage(std::cerr);
    return 2;
}
