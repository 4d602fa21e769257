// A shared library that only carries a version resource (or none), standing for the control's
// file in the version checks.
extern "C" int bexor_duvalink_version_fixture() { return 1; }
