// The simulated CoDeSys runtime: `bexor-sim codesys [--v3] [options]`.
//
// It listens on 127.0.0.1, port 1200 for a V2.3 runtime and 11739 for a V3 runtime, and serves
// PLCHandlerDll's wire protocol (codesys_wire.h): a project name, a symbol table, values,
// writes and cyclic lists whose changed values it pushes at the cycle each list asks for. A
// small scan program runs every 10 ms; by default the outputs follow the inputs.
//
// Options:
//   --v3              a V3 runtime: the variables __MIO.MIO_IB[0..255], MIO_QB[0..255] (bytes),
//                     MIO_IW[0..1023], MIO_QW[0..1023] (16-bit words); QB[n] follows IB[n] and
//                     QW[n] follows IW[n]
//   --symbols FILE    the symbol table (format below); without it the default table
//   --project NAME    the project name (default "Bexor simulation")
//   --no-project      a runtime without a loaded project
//   --port N          another port; 0 picks a free one
//   --host ADDRESS    another address to listen on (default 127.0.0.1)
// Once it listens it prints "listening on <address>:<port>" on stdout. SIGTERM and SIGINT end
// it. Every closed connection and every bad message writes one line to stderr.
//
// The symbol file, one statement a line; '#' starts a comment:
//   project NAME...                the project name (the rest of the line); "project" alone:
//                                  no project loaded
//   symbol NAME TYPE [readonly] [init N]
//                                  a variable; TYPE is bool, byte, word, int, dword or a type
//                                  code (0, 3, 4, 6); readonly variables refuse writes; N is
//                                  the start value (decimal or 0x...)
//   copy SOURCE DESTINATION        a step of the scan program: DESTINATION := SOURCE
// Without copy lines the scan program copies every "<p>.EBn" to "<p>.ABn" and every
// "<p>.ANINn" to "<p>.ANOUTn" that the table holds.
// The default V2.3 table: PLC_PRG.EB0..EB7 and PLC_PRG.AB0..AB7 (bytes), PLC_PRG.ANIN0..ANIN3
// and PLC_PRG.ANOUT0..ANOUT3 (words).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RuntimeVariable
{
    std::string name;
    uint32_t typeCode = 3;
    uint32_t size = 1;
    bool readOnly = false;
    uint8_t bytes[4]{}; // low byte first
};

struct RuntimeTable
{
    bool hasProject = true;
    std::string project = "Bexor simulation";
    std::vector<RuntimeVariable> variables;
    std::vector<std::pair<size_t, size_t>> copies; // source, destination indices
};

// Builds the table of a runtime: the V3 variables or the default V2.3 table, then the
// statements of text (a symbol file's contents; empty: none). False with a line number and
// reason for a statement that is not understood.
[[nodiscard]] bool BuildRuntimeTable(bool v3, const std::string& text, RuntimeTable& out, std::string& error);

// The program; returns its exit code.
int RunCodesysRuntime(int argc, char** argv);
