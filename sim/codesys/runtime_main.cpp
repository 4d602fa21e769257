// The simulated CoDeSys runtime as a program of its own (see codesys_runtime.h).
#include "codesys_runtime.h"

int main(int argc, char** argv) { return RunCodesysRuntime(argc, argv); }
