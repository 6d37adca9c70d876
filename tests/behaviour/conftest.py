def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unplugs: takes the device away (vivid: all of its instances) and brings it back")
