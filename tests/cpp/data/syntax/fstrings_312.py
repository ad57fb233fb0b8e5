x = {"k": 1}
a = ["p", "q"]
s1 = f"{f"{x["k"]}"}"
s2 = f"{"\n".join(a)}"
s3 = f"{x=}"
s4 = f"{3.14159:{10}.{3}}"
s5 = f"""{
    x["k"]  # a comment inside a replacement field
}"""
s6 = f"{'nested' + f'{1}'}"
def test_f():
    assert s3 == "x={'k': 1}", "debug form"
