// The JSON readers of the sign-in library: tokens, provider configuration,
// discovery documents, registrations and error answers.

#include "quiet.h"
#include "identityobj.h"
#include "openidcconfig.h"
#include "registration.h"
#include "token.h"
#include "yautherror.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    auto t = yauth::make_token(bytes);
    (void)t->to_json();
    auto config = yauth::openidcconfig::from_json(bytes);
    (void)config->to_json();
    (void)yauth::make_identity(bytes);
    auto reg = yauth::registration::from_bytes(bytes);
    (void)reg->to_json();
    auto err = yauth::error::from_json(bytes);
    (void)err->message();
    return 0;
}
