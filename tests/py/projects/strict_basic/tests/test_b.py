def test_other():
    assert "b" == "b", "letters"
