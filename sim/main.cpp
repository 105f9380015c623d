#include "fbsim.h"

int main() {
    return 0;
}
