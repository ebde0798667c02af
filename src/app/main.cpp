#include "lib.hpp"

int main() {
    quaylight::run();
}
