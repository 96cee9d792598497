"""End-to-end rows of launcher-held on Linux: the announced program held
after its marker until its reader releases it."""


def cases():
    return []
