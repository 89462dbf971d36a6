// FIXME: the trial parent is not built yet.
int main() { return 2; }
