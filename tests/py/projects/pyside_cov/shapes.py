def kind(sides: int) -> str:
    if sides == 3:
        return "triangle"
    if sides == 4:
        return "square"
    return "polygon"
