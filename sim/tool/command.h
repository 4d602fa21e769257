// Subcommands of bexor-sim that the stand-ins add (see sim/CMakeLists.txt).
#pragma once

#include <ostream>
#include <vector>

struct SimCommand
{
    const char* name;  // the word after bexor-sim
    const char* usage; // one line for --help
    int (*run)(int argc, char** argv); // argv[0] is the name; the result is the exit code
};

// Every command linked into the tool.
std::vector<SimCommand>& SimCommands();

struct SimCommandRegistrar
{
    explicit SimCommandRegistrar(const SimCommand& c) { SimCommands().push_back(c); }
};

#define BEXOR_SIM_COMMAND_CAT2(a, b) a##b
#define BEXOR_SIM_COMMAND_CAT(a, b) BEXOR_SIM_COMMAND_CAT2(a, b)
#define BEXOR_SIM_COMMAND(name, usage, fn)                                                         \
    static const SimCommandRegistrar BEXOR_SIM_COMMAND_CAT(bexorSimCommand_, __LINE__){SimCommand{name, usage, fn}};

// Registry entries beyond the classes that a stand-in writes at "register" and removes at
// "unregister" (the folder of a runtime library, say). Each answers true when nothing failed
// and reports its steps on the stream.
struct SimRegistration
{
    const char* name;
    bool (*registerEntries)(std::ostream& log);
    bool (*unregisterEntries)(std::ostream& log);
};

// Every such registration linked into the tool.
std::vector<SimRegistration>& SimRegistrations();

struct SimRegistrationRegistrar
{
    explicit SimRegistrationRegistrar(const SimRegistration& r) { SimRegistrations().push_back(r); }
};

#define BEXOR_SIM_REGISTRATION(name, registerFn, unregisterFn)                                     \
    static const SimRegistrationRegistrar BEXOR_SIM_COMMAND_CAT(bexorSimRegistration_, __LINE__){     \
        SimRegistration{name, registerFn, unregisterFn}};
