name = "w"
tmpl = t"hello {name}"
other = T'x{1+1}y'
raw = rt"\d{name}"
def test_t():
    assert tmpl is not None
