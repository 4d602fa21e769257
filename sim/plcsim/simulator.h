// The S7-PLCSIM simulator program: one process per simulated controller. It holds the
// controller's input and output areas in shared memory (plcsim_memory.h) and runs a small scan
// program over them every cycle until SIGINT or SIGTERM ends it cleanly.
//
//   bexor-sim plcsim [--name NAME] [--program follow|invert|none] [--cycle MS] [--size BYTES]
//          [--busy-writes] [--fail-read OFFSET]
//   bexor-sim plcsim --list
//
//   --name NAME      the simulator's name (default "PLCSIM"); several run side by side under
//                    different names, and the stand-ins attach to the one started first
//   --program        follow (default): every output byte takes its input byte, so output word
//                    AW752 follows input word EW752; invert: outputs are the inputs inverted;
//                    none: outputs keep what was written to them
//   --cycle MS       scan period in milliseconds (default 10)
//   --size BYTES     bytes of each area (default 1024: byte and word addresses 0 to 1023)
//   --busy-writes    the COM object and the control answer every write 0x80040204
//   --fail-read OFFSET  reads of the output byte at OFFSET (and of words covering it) fail
//   --list           prints the running simulators of this session, in attach order
//
// Once the memory is in place it prints "plcsim: NAME running" with its pid and memory object
// on stdout. Exit status 0 after a clean end, 1 when the memory cannot be made, 2 for bad
// arguments.
#pragma once

int RunPlcsimSimulator(int argc, char** argv);
