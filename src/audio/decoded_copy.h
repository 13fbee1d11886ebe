#pragma once
// Audio files libsndfile cannot read (M4A/AAC, what phones record) get one decoded copy: 16 kHz mono
// 16-bit CAF in the user's cache folder, keyed by the source's absolute path, size and modification
// time, so that the paced input and playback read it like any other file. The platform decoder runs
// on a thread of its own with its own event loop; the caller waits for that thread without running
// events. A copy whose source has changed is stale and is removed when the source is next looked at.
#include <QString>

#include <functional>
#include <optional>

namespace pelmor::DecodedCopy {

inline constexpr int sampleRate = 16000;

// Whether the decoders take the file: a regular file (after links) that libsndfile opens, or an
// MPEG-4 file ("ftyp" first) with an audio track. A FIFO, a device or a folder is never read from.
bool recognisedAudio(const QString& path);
// Why the file gives no sound to replay, in words for the user (a missing file, a dangling link, a
// folder, a FIFO or device, a file that is no audio, an audio file without a single sample); nothing
// when recognisedAudio() holds and the file has samples. Never waits on a FIFO and reads no more than
// the decoders' probes.
std::optional<QString> whyNotAudio(const QString& path);
// Whether libsndfile opens the file as it is (no copy needed).
bool readsDirectly(const QString& path);
// The folder of the copies: "decoded" in the application's cache location.
QString folder();
// The current copy of `source` when one has been made; stale copies of it are removed.
std::optional<QString> existing(const QString& source);
// The current copy of `source`, made now when there is none. Blocks the calling thread while the whole
// source is decoded (keep it off the GUI thread); `cancelled` is polled meanwhile. Throws Error
// (domain "AudioFile") with the decoder's reason.
QString make(const QString& source, const std::function<bool()>& cancelled = {});

} // namespace pelmor::DecodedCopy
