// Placeholder demo until the storage layer lands.
#include <cstdio>

int main() {
    std::puts("quillmere demo");
    return 0;
}
