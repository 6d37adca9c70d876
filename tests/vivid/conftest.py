# guest/ holds the tests that run inside the VM; on this side only test_vivid.py is collected
# (it starts them there). Named explicitly, as the guest's run does, guest/ is still collected.
collect_ignore = ["guest"]
