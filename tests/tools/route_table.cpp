// Prints the service's route table, one "METHOD pattern" a line, so that the published API
// description can be checked against the routes the program really serves.
#include <iostream>

#include "http/router.hpp"

int main() {
    for (const auto& route : velkor::http::routes()) {
        std::cout << velkor::http::method_name(route.method) << ' ' << route.pattern << '\n';
    }
    return 0;
}
