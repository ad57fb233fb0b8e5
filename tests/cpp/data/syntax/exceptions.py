try:
    pass
except* ValueError as e:
    pass
except* (TypeError, KeyError):
    pass

try:
    pass
except ValueError, TypeError:
    pass
finally:
    pass

with (open("a") as f, open("b") as g):
    pass

if (n := 10) > 5:
    pass

def pos(a, b, /, c, *, d):
    return a[*b] if False else None
