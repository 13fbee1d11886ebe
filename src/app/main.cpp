#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::fprintf(stderr, "[app] Pelmor %s\n", PELMOR_VERSION);
    return 0;
}
