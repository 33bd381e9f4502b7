/*
 * Runs the teacher station on all of argv, program name included, and exits with its status.
 */
#include "TeacherStation.hpp"

#include <iostream>

int main(int argc, char** argv) {
    tevorin::teacher::TeacherStation station(std::vector<std::string>(argv, argv + argc));
    return station.run(std::cout, std::cerr);
}
