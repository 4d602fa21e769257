// A shared library that only carries a version resource (or none).
extern "C" int bexor_app_version_fixture() { return 1; }
