#pragma once
// Model files from a Hugging Face-style hub over HTTP(S): a repository folder's file tree from
// "<endpoint>/api/models/<repository>/tree/main/<folder>?recursive=true" and each file from
// "<endpoint>/<repository>/resolve/main/<path>". Each file goes to "<name>.part" first and takes its
// name only when its size and hash match the listing; a later run continues a ".part" file with a range
// request. The endpoint is HTTPS or plain http to this machine; redirects (file downloads go on to
// another host) are followed only to such addresses.
#include "recognition/whisper_runtime.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

class WhisperHubClient {
public:
    struct File {
        QString path; // inside the repository, "/"-separated
        std::optional<qint64> size;
        // What the content must hash to, raw digests; empty when the listing gives none. Large (LFS) files:
        // the SHA-256 of the content ("lfs.oid"); others: the git blob id ("oid"), the SHA-1 of
        // "blob <size>\0" followed by the content.
        QByteArray sha256;
        QByteArray gitBlobSha1;
    };

    // Cancelling `cancel` (from any thread) aborts the transfer under way on its own thread, and the call
    // throws. A folder listing, all its pages together, must be complete within `listingDeadlineMs`.
    explicit WhisperHubClient(QUrl endpoint, CancelToken cancel = {}, int listingDeadlineMs = defaultListingDeadlineMs);

    // The files under `folder` (recursively). Throws Error when the hub cannot be read or lists a path that
    // would leave the folder.
    std::vector<File> listFolder(const QString& repository, const QString& folder) const;
    // Downloads one file to `destination` through "<destination>.part"; `progress` receives the bytes of
    // this file that are on disk. The file must have a listed size and hash; content that does not match
    // them is thrown away and `destination` stays as it was. Throws Error.
    void fetch(const QString& repository, const File& file, const QString& destination,
               const std::function<void(qint64)>& progress = {}) const;

    // A transfer that receives nothing for this long fails.
    static constexpr int inactivityTimeoutMs = 30000;
    // A listing of a model repository takes a few kilobytes over one or two pages.
    static constexpr int defaultListingDeadlineMs = 120000;
    // All pages of one listing together: a repository of thousands of files lists in under a megabyte.
    static constexpr qint64 maxListingBytes = 16 * 1024 * 1024;

    // A folder listing as its pages come in: the files of every page, each path once, and the address of the
    // page to read next. Throws Error when a page is not a listing or names a path that would leave the folder,
    // when two entries for one path differ, when the next page is elsewhere or one already read, and past
    // `maxPages`.
    class Listing {
    public:
        static constexpr int maxPages = 1000;

        // `first`: the first page's address; `folder` and `what` as for `listingFiles`.
        Listing(const QUrl& first, QString folder, QString what);
        // Adds the page read from `next()` and its "Link" header.
        void add(const QByteArray& page, const QByteArray& link);
        // The page to read next; empty once the listing is complete.
        const QUrl& next() const { return next_; }
        const std::vector<File>& files() const { return files_; }

    private:
        QString folder_;
        QString what_;
        QUrl next_;
        QSet<QString> read_; // the pages read, by address
        std::vector<File> files_;
        QHash<QString, size_t> index_; // path → position in files_
    };

    // A relative path of non-empty segments, none of them "." or "..", without backslashes.
    static bool isSafeRelativePath(const QString& path);
    // The files of one page of a folder listing (outside data). Throws Error when the page is not a
    // listing or names a path that would leave `folder` (empty: the repository root); `what` names
    // the listing in the message.
    static std::vector<File> listingFiles(const QByteArray& page, const QString& folder, const QString& what);

private:
    // Throws when the endpoint must not be contacted.
    void requireSafeEndpoint() const;

    QUrl endpoint_;
    CancelToken cancel_;
    int listingDeadlineMs_;
};

// The hub downloader with an optional inference engine: without one, the runtime says so before any
// download and refuses to create a pipeline.
class HubWhisperRuntime : public WhisperRuntime {
public:
    using PipelineFactory = std::function<std::shared_ptr<WhisperPipeline>(const WhisperPipelineConfig&)>;

    explicit HubWhisperRuntime(QUrl endpoint, PipelineFactory engine = {});

    std::optional<QString> missingInferenceEngine() const override;
    void downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) override;
    void fetchTokenizer(const WhisperTokenizerFetch& request) override;
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig& config) override;

    static const QString noInferenceEngine; // "本机没有 Whisper 推理引擎"

private:
    QUrl endpoint_;
    PipelineFactory engine_;
};

} // namespace pelmor
