// Reads resource strings, one a line, and prints how our parser reads each (see describe()).
#include "resource_description.h"

#include <iostream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line))
        std::cout << describe(sb::visa::parse_resource_string(line)) << '\n';
    return 0;
}
