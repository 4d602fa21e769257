// A shared object that is no component: it lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int BexorTestNotAComponent() { return 42; }
