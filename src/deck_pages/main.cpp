// The slide-deck importer's page worker (see canvas/page_worker.h): started by the importer only.
#include "canvas/page_worker.h"

int main(int argc, char** argv) { return pelmor::PageWorker::run(argc, argv); }
