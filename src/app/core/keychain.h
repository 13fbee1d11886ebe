#pragma once
// The user's Claude API key, kept in one small file that only the user can read
// ($XDG_DATA_HOME/Pelmora/anthropic-api-key). An older install kept the key in the login keyring;
// when the file cannot be read that item is read once and moved into the file.
//
// Nothing here ever writes a diagnostic line: neither the key nor its length.
#include "records/error.h"

#include <QString>
#include <functional>
#include <optional>

namespace pelmor::Keychain {

// The key file: $XDG_DATA_HOME (when absolute) or ~/.local/share, then "Pelmora/anthropic-api-key".
// Resolved on the first call and kept for the life of the process.
const QString& file();
// The key file under a given home and data folder, as file() resolves it (for tests and tools).
QString fileFor(const QString& home, const QString& xdgDataHome);

// The stored key, trimmed; empty when there is none. Never fails.
QString load();
// The same over an explicit file and keyring reader.
QString load(const QString& path, const std::function<QString()>& legacy);

// Success, or the error that stopped the save; a failed save leaves the previous file as it was.
struct SaveResult {
    std::optional<Error> error;
    bool ok() const { return !error; }
};
// Writes the trimmed key to `path` through a ".key-<UUID>" file (0600), synchronised and renamed into
// place; a blank key removes the file. Never throws.
SaveResult save(const QString& key, const QString& path);

// The error domain and code of a temporary file that could not be created.
inline constexpr QLatin1StringView fileWriteDomain{"NSCocoaErrorDomain"};
inline constexpr int fileWriteUnknown = 512;

// The legacy keyring item (service "Pelmora", account "anthropic-api-key") as text, or empty. Reads
// only unlocked items, never prompts, gives up after `timeoutMs`, and is skipped when no session
// bus can be reached.
QString loadLegacy(int timeoutMs = 2000);
// Whether a D-Bus session bus address is known without auto-launching one.
bool sessionBusAvailable();

} // namespace pelmor::Keychain
