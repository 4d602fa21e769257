// `bexor-sim codesys`: the simulated CoDeSys runtime (see codesys_runtime.h).
#include "codesys_runtime.h"
#include "tool/command.h"

BEXOR_SIM_COMMAND("codesys",
                  "codesys [--v3] [--symbols FILE] [--project NAME] [--no-project] [--port N] [--host ADDRESS]\n"
                  "      run a simulated CoDeSys runtime (V2.3 on port 1200, V3 on 11739)",
                  RunCodesysRuntime)
