/*
 * Hands the command line to PelmorApp::main and returns its exit code.
 */
#include "app/pelmor_app.h"

int main(int argc, char** argv) { return pelmor::PelmorApp::main(argc, argv); }
