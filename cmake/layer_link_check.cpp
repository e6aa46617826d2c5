// The entry routine of the layers' link checks: each links one layer of the core whole,
// with only the layers below it, and never runs.
int main() {
  return 0;
}
