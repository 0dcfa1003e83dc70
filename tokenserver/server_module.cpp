#include "tokenserver/server_module.h"

void C_SERVER_MODULE::unlock() {
    if (locks_ <= 0) return;  // a client that detaches after Terminate dropped its share
    if (--locks_ == 0 && !service_mode_ && quit_) quit_();
}
