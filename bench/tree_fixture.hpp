// A home-directory-like tree for the tree benchmarks: many small files and
// a few large and sparse ones in nested directories, with symbolic and hard
// links, special files and modes, access-control lists and user.* extended
// attributes. The same shape always gives the same tree, so that two trees
// built in one run (one for our function, one for the tool it is measured
// against) are identical.
#ifndef TARVIK_BENCH_TREE_FIXTURE_HPP
#define TARVIK_BENCH_TREE_FIXTURE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::bench {

struct TreeShape {
    int files = 10000;         // regular files, hard links not counted
    int files_per_dir = 40;    // sets the number of directories
    int max_depth = 6;         // directory levels below the root
    int large_per_mille = 10;  // files of 64 KiB to 1 MiB
    int medium_percent = 10;   // files of 4 to 64 KiB; the rest are under 4 KiB
    int sparse_files = 4;      // 4 MiB files with two written blocks
    int symlinks = 300;        // absolute into the tree, relative, dangling
    int hard_links = 200;      // second names of files, in other directories
    int fifos = 2;
    int acl_files = 10;    // named-user access ACL; one directory gets a default ACL
    int xattr_files = 10;  // user.* attributes
    uint32_t seed = 20240617;
};

struct TreeStats {
    int files = 0, directories = 0, symlinks = 0, hard_links = 0, fifos = 0;
    int acls = 0, xattrs = 0;  // those the file system took
    uint64_t bytes = 0;        // written, sparse holes not counted
};

// Builds shape under root, which must not exist. Throws std::runtime_error
// when the tree cannot be made (a file system without ACLs or user.*
// attributes only leaves those out, counted in the result).
TreeStats build_tree(const std::string &root, const TreeShape &shape = {});

// Runs argv (argv[0] an absolute path) and waits: the wait status, or -1.
int run_tool(const std::vector<std::string> &argv);

// A fresh directory for the trees: $TARVIK_BENCH_DIR when set (kept), else
// one under /tmp (removed by the object).
class BenchDir {
  public:
    BenchDir();
    ~BenchDir();
    BenchDir(const BenchDir &) = delete;
    BenchDir &operator=(const BenchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    bool owned_ = false;
};

}  // namespace tarvik::bench

#endif
