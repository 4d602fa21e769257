// A program of its own for the S7-PLCSIM simulator (the same as "bexor-sim plcsim").
#include "plcsim/simulator.h"

int main(int argc, char** argv) { return RunPlcsimSimulator(argc, argv); }
