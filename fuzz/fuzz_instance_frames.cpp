// The frames that a later start sends to the running instance: a 32-bit
// big-endian length and that many bytes of UTF-8.

#include "quiet.h"
#include "qtlocalpeer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QtLocalPeer::Frame whole = QtLocalPeer::readFrame(bytes);
    if (whole.status == QtLocalPeer::Frame::Complete
        && (whole.length < 0 || whole.length > QtLocalPeer::MaxMessageBytes || whole.length > bytes.size() - 4))
        std::abort();
    // Every prefix of a frame is either incomplete or already decided the same way.
    for (int cut = 0; cut <= bytes.size() && cut < 16; ++cut) {
        const QtLocalPeer::Frame part = QtLocalPeer::readFrame(bytes.left(cut));
        if (part.status != QtLocalPeer::Frame::Incomplete
            && (part.status != whole.status || part.message != whole.message))
            std::abort();
    }
    return 0;
}
