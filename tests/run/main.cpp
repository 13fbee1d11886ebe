/*
 * Hands the command line to the shared test runner and returns its result.
 */
#include "test_support.h"

int main(int argc, char** argv) { return testsupport::runAllTests(argc, argv); }
