/*
 * Gives a test its own mkdtemp-made directory, deleted with its whole tree on destruction, plus
 * helpers to build paths and write files inside it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkari::testing_support {

// A fresh folder under /tmp, removed with everything in it when the test ends.
class TempFolder
{
public:
    TempFolder()
    {
        // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array;
        // on failure path_ stays empty.
        char name[] = "/tmp/velkari-tree-XXXXXX";
        if (::mkdtemp(name))
            path_ = name;
    }
    ~TempFolder()
    {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return (path_ / relative).native(); }

    std::string write(const std::string &relative, const std::string &content) const
    {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file.native();
    }

private:
    std::filesystem::path path_;
};

} // namespace velkari::testing_support
