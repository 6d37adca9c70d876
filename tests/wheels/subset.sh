# Sourced: the Python tests that the wheel stages run where time does not allow every test (paths
# from the checkout's root). The import and its tags, the arrays, MJPEG through the bundled
# TurboJPEG, colour conversion through the bundled libyuv, callbacks and shutdown (the calls that
# differ between CPython versions), errors and the threads hammering devices.
subset=(
    tests/python/test_module.py
    tests/python/test_arrays.py
    tests/python/test_mjpeg.py
    tests/python/test_lifecycle.py
    tests/python/test_callbacks.py
    tests/python/test_controls.py
    tests/python/test_threads.py
)
