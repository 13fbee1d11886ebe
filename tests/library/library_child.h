#pragma once
// Other processes on the same library for the cross-process tests: the test program started again
// with childFlag runs one store operation and prints its outcome on standard output.
//   add-vocab <root> <word> <lesson> <chunk id>  adds the word and prints the entry's id
//   create-folder <root> <name>                    creates a history folder and prints its id
//   read-bounded <root>                            in 1 GiB of address space: reads the library, prints
//                                                  "folders N", "vocab N", "problem <reason>" per log not
//                                                  read, then adds a folder and a word ("written" or
//                                                  "refused <reason>" each)
//   lookup-at-quit                                 destroys the application object while a word's
//                                                  dictionary read runs; prints "waited" when that read
//                                                  had ended by then, else "still reading"
//   index-at-quit <cache home>                     destroys the application object while the installed
//                                                  dictionary's index is built into a fresh cache; prints
//                                                  "stopped" when nothing was cached, else "built"
#include <QProcess>
#include <QStringList>

#include <memory>

namespace libtest {

inline constexpr char childFlag[] = "--library-child";

int runChild(int argc, char** argv);

// Starts this test program as a child running `command` with `args`.
std::unique_ptr<QProcess> startChild(const QString& command, const QStringList& args);

} // namespace libtest
