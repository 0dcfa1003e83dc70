// Builds Dictionary.dat from a word list: make_dictionary [--lower-case] WORDLIST OUTPUT
// Queries are lower-cased before lookup, so a list meant for lookups is fed lower-cased;
// --lower-case does that on the way in.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "engine/keys/dictionary.h"

int main(int argc, char** argv) {
    const bool lower = argc == 4 && std::string(argv[1]) == "--lower-case";
    if (argc != 3 && !lower) {
        std::fprintf(stderr, "usage: %s [--lower-case] WORDLIST OUTPUT\n", argv[0]);
        return 2;
    }
    std::string list = argv[argc - 2];
    const std::string output = argv[argc - 1];
    std::string temp;
    if (lower) {
        std::ifstream in(list, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "make_dictionary: cannot read %s\n", list.c_str());
            return 1;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        temp = output + ".words";
        std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
        list = temp;
    }
    const int ok = build_dictionary(list, output);
    if (!temp.empty()) unlink(temp.c_str());
    if (!ok) {
        std::fprintf(stderr, "make_dictionary: cannot build %s from %s\n", output.c_str(), argv[argc - 2]);
        return 1;
    }
    return 0;
}
