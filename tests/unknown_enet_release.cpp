// Preloaded into the real program by its test: ENet's answer to which release is linked, made an
// unknown one, while the rest of ENet stays the real library.

#include <enet/enet.h>

extern "C" ENetVersion enet_linked_version(void) { return ENET_VERSION_CREATE(1, 4, 0); }
