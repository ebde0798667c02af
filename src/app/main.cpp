/*
 * Hands the process to run(), passing no command-line arguments and expecting no return.
 */
#include "program.hpp"

int main() {
    quaylight::run();
}
