"""End-to-end rows of launcher-held.exe under Wine: the announced program
held after its marker until its reader releases it through its pipe."""


def cases():
    return []
