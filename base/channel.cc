#include "base/channel.h"

namespace base {

const Error kChannelClosed = Error::New("channel closed");

}  // namespace base
