# A test-named file without tests.
VALUE = 3
