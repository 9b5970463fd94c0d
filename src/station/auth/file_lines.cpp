/*
 * Splits a configuration file into words and hands each line that has some to the caller's
 * function, which judges them and sets the error if it refuses.
 */
#include "file_lines.h"

#include <fstream>

bool read_config_lines(
    const std::string& path, const std::string& what, std::string& error,
    const std::function<bool(const std::vector<std::string>& words, std::size_t number)>& line) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the " + what + " " + path;
        return false;
    }
    std::string text;
    std::size_t number = 0;
    while (std::getline(in, text)) {
        ++number;
        text = text.substr(0, text.find('#'));
        std::vector<std::string> words;
        for (std::size_t at = text.find_first_not_of(" \t\r"); at != std::string::npos;) {
            const std::size_t end = text.find_first_of(" \t\r", at);
            // For a word that ends the text, end is npos: the length npos - at still reaches the
            // end, and the next search from npos finds nothing, which ends the loop.
            words.push_back(text.substr(at, end - at));
            at = text.find_first_not_of(" \t\r", end);
        }
        if (!words.empty() && !line(words, number)) return false;
    }
    if (in.bad()) {
        error = "cannot read the " + what + " " + path;
        return false;
    }
    return true;
}
