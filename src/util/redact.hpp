#pragma once
// Secrets this process has handed to an outside service, and the one redaction that every
// text coming back from such a service (error bodies, errors inside a stream, failures
// built from what it sent) passes before it is stored, logged or shown.
#include <string>
#include <string_view>

namespace vexa {

// Remembers `secret` for the life of the process. Very short values are ignored: they
// would blank out ordinary words, and no service issues such keys.
void remember_secret(std::string_view secret);

// `text` with every remembered secret replaced by "[redacted]".
std::string redact_secrets(std::string text);

}  // namespace vexa
