// A shared library that is no PKCS #11 module: it exports nothing a token server looks for.
extern "C" int plain_library_answer() { return 42; }
