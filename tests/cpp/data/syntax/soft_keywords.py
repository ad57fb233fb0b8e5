match = 1
case = 2
type = 3
print(match, case, type)
match(x)
match.group(1)
match[x]
type X = list[int]
type Y[T] = dict[str, T]
Cls = type("n", (object,), {})

def f(command):
    match command:
        case [a, b as c] if c:
            pass
        case {"k": v, **rest}:
            pass
        case Point(x=0, y=yy) | Other():
            pass
        case 1 | 2 | -3 | 1+2j:
            pass
        case str() as s:
            pass
        case _:
            pass

class Box[T]:
    def get[U](self, u: U) -> T: ...

def g[*Ts, **P](*args: *Ts) -> None: ...
